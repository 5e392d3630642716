// The SDK's header asks for this name; the MinGW headers ship it in lower case.
#include_next <eventtoken.h>
