// The module-pin input card: the levels of module pins 42, 33, 13 and 8 (channels 1 to 4) go
// to the Boolean Data Hub inputs "addon/input1" to "addon/input4", at the start and on every
// edge. Started by the add-on selection (types 1 and 3).
#pragma once

// Inputs 1 and 2, and inputs 3 and 4: active-high inputs sensing both edges, published once
// at once.
void Init1_I();
void Init2_I();
