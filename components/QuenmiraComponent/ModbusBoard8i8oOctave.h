// The Modbus 8-input/8-output add-on board in the Data Hub.
#pragma once

// Stops polling and deletes the board's resources. Safe when the board never ran.
void DeleteMainResourcesBoard8i8o();
