"""Calls the stubs must refuse: `mypy --strict` over this file must report
each line marked `# error`, and no other (CI checks the count)."""
import casefold

casefold.fold("text")  # error
casefold.fold_inplace(b"read-only")  # error
casefold.Stream().protected(None)  # error
casefold.fold_file(3, "out")  # error
