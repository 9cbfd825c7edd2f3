// watch: the change watcher: a fingerprint of each root's top level (visible entries and
// their newest modification time), compared poll by poll, and the host's callback.
#ifndef TOVLS_WATCH_H
#define TOVLS_WATCH_H

// Called on the polling thread with no library lock held; name is valid only during the call.
typedef void (*watch_cb)(const char* name, const char* relpath, void* user);

// One pass over the roots: at most one root whose fingerprint changed since the last pass is
// reported to the callback. A root seen for the first time is recorded, never reported.
void poll_changes_once(void);
int watch_set_callback(watch_cb cb, void* user);  // 1 for a callback, 0 for NULL
// The fingerprint of one root's top level; a file root or a missing folder counts as empty.
void snapshot_root(const char* path, long long* files, long long* newest);

#endif  // TOVLS_WATCH_H
