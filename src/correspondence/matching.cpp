#include "matching.h"
namespace stackalign {
MatchList matchDescriptors(const DescriptorMatrix&, const DescriptorMatrix&) { return {}; }
}
