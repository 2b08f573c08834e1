// Each learned sensor's branch in the Data Hub, "sensors/<id>/": description, eep, enable and
// delete outputs, secure, data, values and rssi inputs; and the two-step delete of a sensor. Used
// by the gateway's settings, its start and the publication of decoded telegrams.
#pragma once

#include <cstdint>

// Creates the branch of one sensor (eep's default is the given EEP text) and, for an identifier
// in the sensor table, adds the handlers of its eep, enable and delete outputs.
void CreateSensor(const char* sensorId, const char* eep);

// Publishes one decoded telegram of the sensor in record index: the JSON text to its "/data",
// and the secure flag to its "/secure" when it differs from the last one published.
void PushDataSensor(int index, const char* json, bool secure);

// Publishes the fields a catalogue profile decoded from a telegram of the sensor in record
// index, as one JSON object, to its "/values".
void PushValuesSensor(int index, const char* json);

// The signal strength of the sensor's last telegram, in dBm, to its "/rssi": at most once every
// 10 s unless it moved by 6 dB or more since the last publication.
void PushSignalSensor(int index, int dbm);

// Deletes the branch of one sensor and, when sendDelete is set, removes the sensor from the
// transceiver's secure-device table. An identifier that is not "E" and eight hex digits is
// refused (logged).
void DeleteResourceEO(const char* sensorId, bool sendDelete);

// Removes the three handlers of the sensor in record index.
void DeleteEvents(int index);

// One step of the two-step delete: arms the request, or deletes the sensor when a request is
// pending since at most 4999 ms.
void DeleteSensorResources(const char* sensorId);
