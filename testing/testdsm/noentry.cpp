// A manager library without its entry point (neither ordinal 1 nor DSM_Entry):
// what an engine must refuse as an invalid manager.
#include <windows.h>

extern "C" int WINAPI VTestDsmVariant(void) { return 1; }
