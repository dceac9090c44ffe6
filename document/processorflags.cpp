/*
 * Storage for both processor flags; each starts false.
 */
#include "document/processorflags.h"

bool gpuAvailable = false;
bool cufftMissing = false;
