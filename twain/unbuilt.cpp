// Entry points whose roads are not built yet: they refuse with "Feature not available".
#include "engine.h"

int32_t VORN_API FindFastestConfig(TwainSession*, const char*, uint32_t, int32_t, uint32_t, FastConfigRecord*, uint32_t,
                                   FastConfigRecord**, uint32_t*, FastConfigRecord*, uint32_t, ConfigCallback,
                                   uint32_t) {
    return VS_NOT_AVAILABLE;
}
int32_t VORN_API ListScanConfigs(TwainSession*, int32_t, uint32_t, uint32_t, FastConfigRecord**, uint32_t, uint32_t*) {
    return VS_NOT_AVAILABLE;
}
int32_t VORN_API FreeScanConfigList(TwainSession*, FastConfigRecord**, uint32_t) { return VS_NOT_AVAILABLE; }
