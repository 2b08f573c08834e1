// The module-pin output card: channels 1 to 4 drive module pins 42, 33, 13 and 8 from the
// Boolean Data Hub outputs "addon/output1" to "addon/output4". Started by the add-on
// selection (types 2 and 3).
#pragma once

// Outputs 1 and 2, and outputs 3 and 4: active-high push-pull outputs, inactive until the Data
// Hub hands their handlers a value.
void Init1_O();
void Init2_O();
