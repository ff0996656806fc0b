/*
 * Replaces the process-wide log handlers of gRPC and protobuf with functions that discard every
 * message; the once_flag makes repeated or concurrent calls install them once.
 */
#include "kelm-link/pubsub/rpc_log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>

namespace pubsub {
namespace {

void DropGrpcLog(gpr_log_func_args*) {}

void DropProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

void SilenceRpcStackLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(DropGrpcLog);
    google::protobuf::SetLogHandler(DropProtobufLog);
  });
}

}  // namespace pubsub
