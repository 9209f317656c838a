// The host description the relay greets each client with: the processor
// count as a word, the processor type, and the operating system's name
// and version, read through the system-information seams.
#pragma once

#include "afx/cstring.h"

// "single-processor" ... "quad-processor"; "multi-processor" otherwise.
CString GetProcessorWord(UINT nCount);

// The operating system's name, version and build, with the service pack
// when the extended version request answered; empty when neither did.
CString GetOsDescription();

// "\n\rRunning on a <word> <type> machine under\n\r<system>".
CString DescribeHost();
