// content: the root registry, request path resolution, folder listing and the two listing
// renderers; the one gate between client-chosen names and the file system.
#include "internal.h"
