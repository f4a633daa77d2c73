#pragma once

#include "systemcheck/SystemCheck.h"

#include <QByteArray>
#include <optional>

namespace orvello {

class AppViewModel;

// `orvello --check`: runs the system check in this process, prints its
// report on standard output and returns the exit status, 0 when every step
// is fine and 1 otherwise. Starts no window, no camera and no instance: it
// runs beside a running Orvello, which it asks for its camera over the
// single-instance socket; the camera's format it reads from the camera's
// device itself.
int runSystemCheckCommand(int argc, char** argv);

// Both ends of the camera question on the single-instance socket: the
// running instance's one-line answer ("1\tIntegrated Camera": capturing or
// not, a tab, the selected camera's name), and what the check makes of it
// (nothing for an answer that is not one). Main thread of each process.
QByteArray cameraAnswer(const AppViewModel& viewModel);
std::optional<systemcheck::ApplicationCamera> parseCameraAnswer(const QByteArray& answer);

} // namespace orvello
