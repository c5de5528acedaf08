// The workflow service the runtime puts into the kernel context; the workflow operations
// take it from there. It holds the ports through which the workflow code reaches the kernel
// inside its write transactions.
//
//   auto flows = std::make_shared<Flows>(late_ports);
//   builder.provide<Flows>(flows);
#pragma once

#include <memory>

#include "orvel/flows/ports.h"

namespace orvel::flows {

class Flows {
 public:
  explicit Flows(std::shared_ptr<ports::FlowPorts> ports) : ports_(std::move(ports)) {}

  [[nodiscard]] ports::FlowPorts& ports() const { return *ports_; }
  [[nodiscard]] const std::shared_ptr<ports::FlowPorts>& ports_handle() const { return ports_; }

 private:
  std::shared_ptr<ports::FlowPorts> ports_;
};

}  // namespace orvel::flows
