# Stands in for the test suite when GoogleTest was not found at configure time.
message(FATAL_ERROR "GoogleTest was not found when this build was configured, so none of casefold's tests "
                    "were built or run. Install GoogleTest (on Debian or Ubuntu: apt-get install libgtest-dev), "
                    "then configure again (cmake -S . -B build) and rerun ctest.")
