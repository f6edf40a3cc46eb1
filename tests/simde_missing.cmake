# Stands in for the tests of the kernels built on SIMDe when SIMDe was not
# found at configure time.
message(FATAL_ERROR "SIMDe was not found when this build was configured, so the AVX-512 and NEON kernels, which "
                    "this CPU may not run, were not tested on SIMDe's portable intrinsics. Install SIMDe (on Debian or "
                    "Ubuntu: apt-get install libsimde-dev), then configure again (cmake -S . -B build) and rerun "
                    "ctest.")
