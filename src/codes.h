// codes: the library's internal results, in one list. None equals another or one of the
// TOVLS_ codes (-1 .. -7 in the public header), so a result passed up a layer is never read as
// something else; each is turned into a library code or an HTTP status where it is answered.
#ifndef TOVLS_CODES_H
#define TOVLS_CODES_H

#define SOAP_BAD_XML (-101)      // no envelope with one action in its body: answered 400
#define SOAP_BAD_ARGS (-102)     // the action's arguments cannot be taken: the 402 fault
#define UPNP_FAULT (-103)        // a control answer made as a UPnP fault: answered 500
#define ZIP_OVER_ENTRIES (-111)  // more than ZIP_MAX_ENTRIES entries below the folder
#define ZIP_OVER_DEPTH (-112)    // folders nested deeper than ZIP_MAX_LEVELS
#define ZIP_OVER_MEMORY (-113)   // one archive's list alone needs more than the whole budget
#define SOURCE_WORKING (-121)    // a source's step of work that made no bytes yet
#define WORK_AGAIN (-122)        // an answer's work (an archive's list, a large folder examined)
                                 // goes on in slices of the loop's turns: ask again in the next
#define NODE_UNREADABLE (-131)   // a file or folder is there but may not be opened: not found
#define NODE_PENDING (-132)      // a kind's answer comes later, from another thread: ask again
#define SUB_UNREADABLE (-141)    // a subtitle file could not be read whole as it was: answered 500

#endif  // TOVLS_CODES_H
