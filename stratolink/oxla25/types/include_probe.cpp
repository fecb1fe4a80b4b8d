// Includes the whole package and nothing else: its object must have nothing to run at start-up.
#include "stratolink/oxla25/types/types.h"
