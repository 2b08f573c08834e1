/*
 * Defines StartUC with an empty body; calling it changes nothing.
 */
#include "UniversalConverter.h"

void StartUC() {}
