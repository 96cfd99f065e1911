#include "run_alignment.h"
namespace stackalign {
int runAlignment(const std::vector<std::string>&) { return 0; }
}
