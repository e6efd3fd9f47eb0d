// Compiled by the Layers tests with one floor's include folders only, naming
// a header of the floor above; the build must refuse it (see tests/CMakeLists.txt).
#include PELLMOOR_CLIMB
