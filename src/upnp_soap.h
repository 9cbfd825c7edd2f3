// upnp_soap: the reader of a control request's envelope: a small, strict XML reader over one
// buffer that takes the action's name, its namespace and its arguments as plain text, and
// refuses whatever else a body holds. No document type, no entity but the five of XML.
#ifndef TOVLS_UPNP_SOAP_H
#define TOVLS_UPNP_SOAP_H

#include "bounds.h"
#include "codes.h"
#include <cstddef>

// A control request's envelope as read.
struct soap_arg {
    char name[SOAP_NAME_MAX_BYTES + 1];  // the local name, prefix left out
    const char* value;                   // decoded, terminated; inside the call's text
};
struct soap_call {
    char action[SOAP_NAME_MAX_BYTES + 1];  // the local name of the Body's element
    char service[SOAP_NAME_MAX_BYTES * 2 + 2];  // its namespace: the service type asked for
    int nargs;
    soap_arg arg[SOAP_ARGS_MAX];
    char text[SOAP_BODY_MAX_BYTES + 1];  // the decoded values, each terminated
    size_t used;
};
// Reads body[0, n) (at most SOAP_BODY_MAX_BYTES): an Envelope holding a Body (an optional
// Header before it is skipped) holding one action element whose children are its arguments,
// each plain text (entities and character references decoded, CDATA taken as it is). No
// document type, no nesting within an argument, every tag closed by its own name. 0 with *out,
// SOAP_BAD_XML or SOAP_BAD_ARGS (more than SOAP_ARGS_MAX, one named twice, a name too long).
int soap_parse(const char* body, size_t n, soap_call* out);
// The argument called name, or NULL when the call has none.
const char* soap_arg_value(const soap_call* c, const char* name);

#endif  // TOVLS_UPNP_SOAP_H
