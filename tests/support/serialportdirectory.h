#pragma once

#include <string>

namespace tazro::test {

// The folder of this test process's simulated serial ports. The server and
// the connections made in the test open serial devices only from the ports
// the machine lists and from the folder that TAZRO_SERIAL_DIR names: on
// first use the folder is made and the variable set to it, in this process
// and so in every server it starts. Removed when the process ends.
const std::string &serialPortDirectory();

} // namespace tazro::test
