// folder_node: a folder of a test's fixture as the server opens one, for the modules that read
// from a handle: its parent registered for a moment as a root of its own and the folder opened
// below it as a request for it is (through the real resolution), then the root removed again.
// A path that is no folder gives a handle holding nothing, which the readers refuse as they
// refuse a folder that cannot be read.
#ifndef TOVLS_TEST_FOLDER_NODE_H
#define TOVLS_TEST_FOLDER_NODE_H

#include "codes.h"
#include "dirread.h"
#include "node.h"
#include "roots.h"
#include <string>

struct folder_node {
    node n;
    explicit folder_node(const std::string& path) : n() {
        n.fd = -1;
        static int serial = 0;
        const std::string name = "folder-node-" + std::to_string(++serial);
        size_t slash = path.find_last_of('/');
        const bool top = slash == std::string::npos || slash == 0;
        const std::string parent = top ? path : path.substr(0, slash);
        if (roots_add(roots_get(), name.c_str(), parent.c_str()) != 0) return;
        node_open(nullptr, name.c_str(), top ? "" : path.c_str() + slash + 1, &n);
        roots_remove(roots_get(), name.c_str());
    }
    ~folder_node() { node_close(&n); }
    node* get() { return &n; }
    folder_node(const folder_node&) = delete;
    folder_node& operator=(const folder_node&) = delete;
};

// An answer made in pieces whose large folder is examined a slice a loop turn, opened as a
// loop opens it: asked again in a new turn while it says WORK_AGAIN; what it gives then.
template <class Open>
int open_examined(Open open) {
    int rc;
    for (int turns = 0; (rc = open()) == WORK_AGAIN && turns < 1000000; ++turns) dir_turn();
    return rc;
}

#endif  // TOVLS_TEST_FOLDER_NODE_H
