#include "core/vocabulary.hpp"

// The vocabulary is plain values and two interfaces; this source anchors the
// interfaces' virtual tables.
namespace zentrel_desktop_core {}
