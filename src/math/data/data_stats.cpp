#include "math/data/data_stats.hpp"
