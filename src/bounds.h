// bounds: the buffer sizes and size limits the modules share, each defined once with its unit
// in its name. A header alone, at the bottom of the modules: it includes nothing, and a module
// that sizes a buffer or checks a length by one of these includes it.
#ifndef TOVLS_BOUNDS_H
#define TOVLS_BOUNDS_H

// Text and failures
#define SB_FIRST_BYTES 256           // a builder's first block; it doubles from there
#define DEC_BYTES 24                 // the digits of any long long, sign included, no terminator
#define DATE_CELL_BYTES 40           // a listing's date cell, terminator included
#define HTTP_DATE_BYTES 64           // an HTTP date, terminator included
#define ERR_MSG_BYTES 512            // a thread's failure message, terminator included
#define QUOTED_VALUE_MAX_BYTES 48    // the most of a value a failure message quotes
#define QUOTED_BYTES 200             // such a quote: escapes, quotes, "..." and terminator

// Roots and the paths resolution builds
#define ROOTS_MAX 4096               // roots registered at once
#define ROOT_NAME_MAX_BYTES 128      // a root's name, terminator not counted
#define ROOT_PATH_MAX_BYTES 1024     // a root's path as the host gives it, terminator not counted
#define SERVED_NAME_BYTES 260        // the one name a file root serves, terminator included
#define ROOT_COPY_BYTES 4096         // a root's path copied out of the registry
#define REL_MAX_BYTES 4096           // a relative path the verdict takes, terminator not counted
#define JOIN_BYTES 4096              // root path, '/', relative path and terminator: the system's limit
#define CANON_BYTES 4096             // a canonical path: the system's path limit
#define FS_PATH_BYTES 4096           // a resolved path as callers receive it: the system's limit

// The change watcher
#define SNAP_MAX_ENTRIES 4096        // fingerprints kept, one per root name ever seen
#define SNAP_NAME_BYTES 160          // a root's name in a fingerprint, terminator included

// Settings
#define WORKERS_MAX 16               // worker threads, each running one connection loop
#define MAX_CONNECTIONS_LIMIT 65536  // the largest max_connections
#define BIND_ENTRIES_MAX 8           // the addresses (or lan) bind_ip lists
#define BIND_IP_BYTES 512            // bind_ip as text, terminator included: 8 of the longest
#define ZONE_BYTES 16                // an interface's name after '%', terminator included
#define LISTENERS_MAX 32             // listening sockets at once, one per address served
#define SERVER_NAME_BYTES 65         // server_name, terminator included: longer is refused
#define UUID_TEXT_BYTES 37           // a UUID as 8-4-4-4-12 hex digits, terminator included
#define SERVER_KEY_BYTES 128         // server_key, terminator included: longer is refused
#define ALLOWED_HOSTS_BYTES 1024     // allowed_hosts, terminator included: longer is refused
#define HOST_NAME_MAX_BYTES 253      // one host name as text, terminator not counted
#define CORS_ORIGIN_BYTES 256        // "*" or one origin, terminator included

// The exports' results
#define RESULT_FIRST_BYTES 256       // a thread's result buffer at first; doubles up to its limit
#define PAGE_MAX_BYTES 16777216      // a listing page delivered whole, terminator not counted
#define HREF_BYTES 2048              // a link from tovls_href_for, terminator included
#define HREF_SEGMENT_MAX_BYTES 1099  // one path segment of such a link before encoding
#define ROOTS_JSON_BYTES 393216      // the text of tovls_roots_json, terminator included
#define ROOTS_JSON_SOFT_BYTES 393120 // no further root starts past this length
#define URLS_JSON_BYTES 16384        // the text of tovls_urls, terminator included
#define ROOT_JSON_FIXED_BYTES 38     // one root's object in that text, its name and path aside

// Folders
#define LIST_MAX_ENTRIES 100000      // entries one listing holds; the rest are left out
#define LIST_NAME_MAX_BYTES 1024     // a name a listing shows, terminator not counted
#define JSON_PAGE_MAX_ITEMS 500      // entries of one JSON page
#define NAMES_CACHE_BYTES (32u << 20)  // the names kept for large folders, all together

// Folders as archives
#define ZIP_MAX_ENTRIES 100000       // entries of one archive, folders included
#define ZIP_MAX_LEVELS 64            // folders nested below the archived one
#define ZIP_TAG_BYTES 48             // an archive's entity tag, quotes and terminator included
#define ZIP_CRC_SLOTS 65536          // CRCs kept by file identity, 40 bytes each
#define ZIP_CRC_READ_BYTES 262144    // the block a CRC is computed through when the file is read for it
#define ZIP_CRC_TURN_BYTES 8388608   // read for CRCs in one writer's turn at most
#define ZIP_CRC_OPEN_COST 65536      // ... where opening a file counts as this many

// Requests and answers
#define HEAD_MAX_BYTES 32768         // a request head, its blank line included
#define METHOD_MAX_BYTES 15          // a request method, terminator not counted
#define TARGET_MAX_BYTES 2047        // a request target, query included, terminator not counted
#define QUERY_MAX_BYTES 511          // the query after '?', terminator not counted
#define ROOTNAME_BYTES 160           // a target's first segment, terminator included
#define REL_BYTES 1900               // the rest of a target's path, terminator included
#define IN_FIRST_BYTES 2048          // a connection's head buffer at first; doubles to the limit
#define ANSWER_HEAD_BYTES 2048       // every head fits: its variable parts are bounded
#define ANSWER_LINES_BYTES 1024      // lines added to one answer's head
#define CHUNK_BYTES 262144           // the most one send of a file takes; sends of a file end
                                     // on multiples of it, counted from the answer's first byte
#define LOOP_FILE_SETS 32            // a loop's table of open files: sets of it,
#define LOOP_FILE_WAYS 4             // ... entries per set,
#define LOOP_FILES (LOOP_FILE_SETS * LOOP_FILE_WAYS)
#define SMALL_FILE_BYTES 16384       // a file this small is kept in a loop's table, read once,
#define SMALL_FILES_BYTES 1048576    // ... within this much a loop,
#define SMALL_FILE_SETTLED_S 2       // ... once unchanged for this long (seconds)  // ... the descriptors it may hold,
#define LOOP_FILE_REL_BYTES 256      // ... and the longest path it keeps, terminator included
#define SMALL_FILE_BYTES 16384       // a file answer of at most this leaves with its head in one send
#define SOURCE_PIECE_BYTES 65536     // the most of a made body that is made at once
#define CONN_MAX_REQUESTS 1000       // requests one connection takes
#define LOCAL_AUTHORITY_BYTES 80     // "[ADDRESS%25ZONE]:PORT" of a connection, terminator included

// Discovery and the media server's control
#define SSDP_DATAGRAM_MAX_BYTES 2048 // a search datagram; a longer one is dropped unread
#define SSDP_HEADERS_MAX 32          // header lines of one search; more and it is dropped
#define SSDP_ST_MAX_BYTES 255        // a search target, terminator not counted
#define SSDP_ANSWER_BYTES 512        // every answer and notice fits: their variable parts are bounded
#define SOAP_BODY_MAX_BYTES 16384    // a control request's body; a longer one is refused
#define SOAP_ARGS_MAX 16             // arguments of one action; more and the call is refused
#define SOAP_NAME_MAX_BYTES 63       // an action's or argument's name, terminator not counted
#define OBJECT_ID_MAX_BYTES 4095     // an object ID, terminator not counted
#define THUMB_NAME_MAX_BYTES 255     // a host's thumbnail's name, terminator not counted
#define BROWSE_MAX_ITEMS 500         // objects one Browse answer returns at most
#define BROWSE_COUNT_NAMES 20000     // names one Browse page reads to count its folders' children
#define LOOP_SLICE_MS 2              // what one slice of an answer's work (an archive's list, a
                                     //   large folder examined) may take of a loop's turn

// Subtitles served as WebVTT
#define SUB_LINE_BYTES 2048          // a subtitle line kept, as UTF-8; a longer one loses its tail
#define SUB_CUE_LINE_BYTES (5 * SUB_LINE_BYTES + 8)  // the line with its escapes ("&amp;" is 5)
#define SUB_READ_BYTES 16384         // one read of a subtitle file
#define SUB_STEP_BYTES 262144        // what one step of a WebVTT body converts at most, so a
                                     //   range far into a file is reached a step a turn
#define SUB_KEPT 32                  // WebVTT lengths one loop keeps (by the file's identity)

#endif  // TOVLS_BOUNDS_H
