// The shared library qzopensdk is assembled from the kit's static libraries;
// this unit only gives it a translation unit of its own.
namespace Korvex {
extern const char kQzOpenSdkVersion[];
const char kQzOpenSdkVersion[] = "3.0";
}  // namespace Korvex
