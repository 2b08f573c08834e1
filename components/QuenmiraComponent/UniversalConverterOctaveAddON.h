// The two-input add-on converter in the Data Hub.
#pragma once

// Removes the add-on converter's handlers and deletes its resources; logs nothing.
void DeleteMainResourcesAddONUC();
