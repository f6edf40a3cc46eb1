# Stands in for the Python module's tests when what they need was not found
# at configure time.
message(FATAL_ERROR "The Python module's tests need Python's headers, pytest, Hypothesis and NumPy for Debian's "
                    "python3, and one of them was missing when this build was configured. Install them (on Debian: "
                    "apt-get install python3-dev python3-pytest python3-hypothesis python3-numpy), then configure "
                    "again (cmake -S . -B build) and rerun ctest; or configure with -DCASEFOLD_PYTHON=OFF.")
