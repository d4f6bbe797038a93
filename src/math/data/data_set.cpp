#include "math/data/data_set.hpp"
