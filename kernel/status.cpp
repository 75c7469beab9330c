// Status codes and their message texts.
#include "kernel.h"

namespace {
struct MessageRow { int32_t code; const char* text; };
const MessageRow kMessages[] = {
    {0, "General failure"},
    {-1, "Not enough memory available"},
    {-13, "Invalid parameter passed"},
};
}  // namespace

// Scans the table row by row and hands back static text the caller must not free; a code without a
// row gives null.
extern "C" const char* VORN_API GetStatusMessage(int32_t code) {
    for (const auto& row : kMessages)
        if (row.code == code) return row.text;
    return nullptr;
}
