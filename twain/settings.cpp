// Scan settings.
#include "twain/engine.h"

int32_t VORN_API ApplyScanSettings(TwainSession*, ScanSettings*, uint32_t, SettingsErrorCallback, uint32_t)
{
    return VS_NOT_AVAILABLE;
}
int32_t VORN_API ReadScanSettings(TwainSession*, ScanSettings*, uint32_t, uint32_t) { return VS_NOT_AVAILABLE; }
