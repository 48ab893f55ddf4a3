#pragma once

// mlgcat: prints the text of encrypted log files (.mlg) with the private
// key, and makes key pairs for development builds.
//
//   mlgcat -k private.pem FILE...            the log text of each file, in order
//   mlgcat --genkey private.pem public.xml   a fresh 2056-bit key pair

#include <ostream>
#include <string>
#include <vector>

namespace kestru::mlgcat {

// Runs the command with the arguments after the program name; returns the
// exit status (0 success, 1 failure, 2 usage).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestru::mlgcat
