#include "math/data/data_series.hpp"
