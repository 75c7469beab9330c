// The quarter turns' vector path: blocks of 4 x 4 pixels at 24 bits where the
// processor has SSSE3. It gives the same bytes as the pixel-by-pixel path;
// the switch lets the tests run both.
#pragma once

namespace vorn {
namespace geometry {

// True: every turn takes the pixel-by-pixel path (tests).
void SetPlainTurns(bool plain);

}  // namespace geometry
}  // namespace vorn
