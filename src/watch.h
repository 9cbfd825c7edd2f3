// watch: the change watcher: a fingerprint of each root's top level (visible entries and
// their newest modification time), compared poll by poll, and the host's callback.
#ifndef TOVLS_WATCH_H
#define TOVLS_WATCH_H

// Called on the polling thread with no library lock held; name is valid only during the call.
typedef void (*watch_cb)(const char* name, const char* relpath, void* user);

// One pass over the roots: at most one root whose fingerprint changed since the last pass is
// reported to the callback. A root seen for the first time is recorded, never reported. The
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

#endif  // TOVLS_WATCH_H
