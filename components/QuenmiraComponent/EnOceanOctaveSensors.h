// Each learned sensor's branch in the Data Hub: "sensors/<id>/" with description, eep,
// enable, delete, secure and data.
#pragma once

// Deletes the branch of one sensor and, when sendDelete is set, removes the sensor from the
// transceiver's secure-device table. An identifier that is not "E" and eight hex digits is
// refused (logged).
void DeleteResourceEO(const char* sensorId, bool sendDelete);
