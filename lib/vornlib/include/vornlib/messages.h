// Every versioned message and record exchanged with the server, with its exact JSON form,
// reading rules and debug text ("{:?}" one line, "{:#?}" multi-line, via base/debug.h).
//
// Writers:  `std::string X::to_json() const` (compact; "version" first; fields in
//           declaration order; absent optionals as null). Never fail.
// Readers:  `static json::Result<X> X::from_json(std::string_view body)` for replies;
//           `Command::from_value(json::Value&)` for a command inside a parsed value.
//           Errors are json::JsonError (display(): message plus " at line L column C"
//           when the fault lies in the reply's text or envelope).
//
//   session.h       LoginUserProto, RegisterNodeRequestProto, RegisterNodeResponseProto,
//                   NodeStatus/NodeStatusProto, ClientInfo, ClientRequirements
//   capabilities.h  NodeCapabilitiesProto and its records
//   command.h       Command, DockerCommandProto, DockerCommand
//   container.h     ContainerDesc, ExecDesc, HostConfig, HostPort, PublishPort,
//                   PortProtocol, RegistryAuth
//   result.h        CommandResult, DockerCommandResult, ContainerSummary
//   queue.h         CommandWithContext(Opt)(Proto), CommandOutcome, CommandResultProto
//   files.h         ListFiles, FileMetadata
#pragma once

#include "vornlib/messages/capabilities.h"
#include "vornlib/messages/command.h"
#include "vornlib/messages/container.h"
#include "vornlib/messages/files.h"
#include "vornlib/messages/queue.h"
#include "vornlib/messages/result.h"
#include "vornlib/messages/session.h"
