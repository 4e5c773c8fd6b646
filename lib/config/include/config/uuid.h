// The machine's identity and the process's instance id.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "base/uuid.h"

namespace config::uuid {

// The machine id of /etc/machine-id (else /var/lib/dbus/machine-id), read once per
// process. The nil UUID, with one WARN, when neither file can be read or the text is
// not a UUID; VORN_MACHINE_ID then gives the node its identity at registration.
// Thread-safe; concurrent first callers wait for the one reading.
const base::Uuid& machine_uuid();

// machine_uuid's reading of `files`, uncached.
base::Uuid read_machine_uuid(std::span<const std::filesystem::path> files);

// A random version-4 UUID drawn once per process. Thread-safe.
const base::Uuid& instance_uuid();

// The 16 bytes of instance_uuid in URL-safe base64 without padding: 22 characters of
// A-Z, a-z, 0-9, "-" and "_". Thread-safe.
const std::string& instance_id();

// instance_id's encoding of any UUID.
std::string encode_instance_id(const base::Uuid& uuid);

}  // namespace config::uuid
