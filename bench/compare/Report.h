// The table, the ratios against Quorvane and the JSON record of one run.
#pragma once

#include <string>
#include <vector>

#include "Measure.h"

namespace bench {

struct Machine {
    std::string date;
    std::string cpu;
    int cores = 0;
    std::string kernel;
};

Machine DescribeMachine();
void PrintTable(const std::vector<PeerResult>& results, const Settings& settings, const Machine& machine);
void PrintRatios(const std::vector<PeerResult>& results, const std::string& subject);
bool WriteJson(const std::string& path, const std::vector<PeerResult>& results,
               const Settings& settings, const Machine& machine, const std::string& subject);

}  // namespace bench
