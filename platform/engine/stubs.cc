// Compiles every public header of the engine host layer.
#include "platform/engine/flutter.h"
