namespace Korvex { namespace Ravud { int infraPlaceholder() { return 0; } } }
