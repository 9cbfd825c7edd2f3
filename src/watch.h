// watch: the change watcher: a fingerprint of each root's top level (visible entries and
// their newest modification time), compared poll by poll, and the host's callback.
#ifndef TOVLS_WATCH_H
#define TOVLS_WATCH_H

// Called on the polling thread with no library lock held; name is valid only during the call.
typedef void (*watch_cb)(const char* name, const char* relpath, void* user);

// One pass over the roots: at most one root whose fingerprint changed since the last pass is
// reported to the callback; each changed one's kept names are let go (dir_forget_names). A root seen for the first time is recorded, never reported. The
// registry's lock is held only to copy the roots out (watch_list_take) and to settle each
// scanned root against the registry as it then stands; the disk is read without it.
void poll_changes_once(void);

// The roots of one pass, copied out of the registry in its order; each name and path share
// one allocation. When memory runs out the list holds the roots copied until then.
struct watch_root {
    char* name;
    char* path;
};
struct watch_list {
    watch_root* root;
    int n;
    int cap;
};
void watch_list_take(watch_list* L);
void watch_list_free(watch_list* L);  // releases everything; L is left empty
// poll_changes_once over roots already copied: each one is scanned with no lock held, then
// settled under the registry's lock. A root the registry no longer holds under that name and
// path (removed, or added again elsewhere, since the copy) is neither recorded nor reported.
void poll_listed(const watch_list* L);
int watch_set_callback(watch_cb cb, void* user);  // 1 for a callback, 0 for NULL
// Calls the callback, when one is set, with name and relpath, no lock held.
void watch_report(const char* name, const char* relpath);
// The fingerprint of the top level of the root named name: the entries its listing shows and
// their newest modification time; a file root, a missing folder or no such root counts as empty.
void snapshot_root(const char* name, long long* files, long long* newest);

// A change the host reports in the root named name: at path (a file or folder relative to
// the root), or with path NULL anywhere in it. The names a listing keeps of the folders it
// touches are let go and the shared tree's count of changes grows (the event subscribers
// learn of it); the callback is not called. 0; TOVLS_ENOENT for no such root, TOVLS_EINVAL or
// TOVLS_EUNSAFE for a path tovls_safe_rel refuses (400 or 404 there).
int watch_notify(const char* name, const char* path);

// The kernel's notices of changes in the shared folders, for one server run, on the one thread
// that drives them: each folder root's folder and the folders below it, breadth first, at
// most WATCH_DIRS_MAX in all, as they stood when the roots last changed, and the folders made
// in a watched one since, while there is room; what lies past them,
// and what a file system does not report (Android's FUSE storage), the host's poll finds. A
// notice does what watch_notify does for the folder it names.
#define WATCH_DIRS_MAX 256
// The descriptor the notices arrive on, for a poller, or -1 where there is none.
int watch_notices_start(void);
// Watches the folders anew when the roots were added or removed since the last call (read
// from the disk then: the caller's thread waits for that).
void watch_notices_sync(void);
void watch_notices_read(void);  // the notices pending, each folder once
void watch_notices_stop(void);  // lets go of every watch and the descriptor

#endif  // TOVLS_WATCH_H
