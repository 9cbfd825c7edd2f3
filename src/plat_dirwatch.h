// plat_dirwatch: the kernel's notices of changes in folders (inotify on Linux and Android; none
// elsewhere, every call then failing), over one descriptor a poller waits on. Keeps no state
// and records no error.
#ifndef TOVLS_PLAT_DIRWATCH_H
#define TOVLS_PLAT_DIRWATCH_H

// A non-blocking descriptor the notices arrive on, or -1 where there is none.
int plat_dirwatch_open(void);
void plat_dirwatch_close(int fd);  // negative fd ignored
// Watches the folder at path (its entries made, removed, renamed, written and closed, changed
// in their status, and the folder itself removed or moved): the watch's number (>= 0), or -1.
int plat_dirwatch_add(int fd, const char* path);
void plat_dirwatch_remove(int fd, int wd);
// Reads the notices pending, a bounded number of reads: the count of the watches named, each
// once, at most max of them into wds, and for each in grew 1 when a folder was made or moved
// into it, else 0; *lost 1 when the kernel dropped notices (its queue was full), so any folder
// may have changed, or more watches fired than max.
int plat_dirwatch_read(int fd, int* wds, int* grew, int max, int* lost);

#endif  // TOVLS_PLAT_DIRWATCH_H
