import os
from typing import Optional, Sequence, Union

PIECE_SIZE: int

_Url = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

def fold(
    src: Union[_Url, Sequence[_Url]],
    dst: _Url,
    blocksize: Union[int, str] = ...,
    *,
    overwrite: bool = ...,
    timeout: Optional[float] = ...,
) -> list[str]: ...
