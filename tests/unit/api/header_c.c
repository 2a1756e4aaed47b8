/* Compiles the public header alone, as C: it must need nothing else. */
#include "api/lorv.h"

/* Called from the C++ test so the C object is linked and its view of the records is checked. */
unsigned long api_header_c_param_size(void) { return (unsigned long)sizeof(lorv_param_t); }
unsigned long api_header_c_picture_size(void) { return (unsigned long)sizeof(lorv_picture_t); }
unsigned long api_header_c_nal_size(void) { return (unsigned long)sizeof(lorv_nal_t); }
