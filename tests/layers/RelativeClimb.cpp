// Never compiled: the include a floor must not write, which the Layers check
// must keep finding (see RelativeIncludes.cmake).
#include "../http/TSession.h"
