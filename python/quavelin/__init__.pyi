import os
from typing import IO, Dict, Iterator, List, Optional, Sequence, Tuple, Type, Union, overload

import numpy as np

Song = Union[str, os.PathLike[str], bytes, bytearray, memoryview, IO[bytes]]
DType = Union[Type[np.float32], Type[np.int32], np.dtype, str]
Fonts = Union[None, str, os.PathLike[str], Sequence[Union[str, os.PathLike[str]]]]

NOTE_FIELDS: List[Tuple[str, object]]

class Error(RuntimeError): ...

def version() -> str: ...
def to_s16(frames: np.ndarray) -> np.ndarray: ...

class Synth:
    rate: int
    soundfonts: List[str]
    config: Optional[str]
    options: dict
    def __init__(self, rate: int = 44100, soundfont: DType = Union[Type[np.float32], Type[np.int32], np.dtype, str]
Fonts = None, config: Optional[str] = None,
                 **options: int) -> None: ...
    @overload
    def render(self, song: Song, stems: None = None, dtype: DType = ...) -> np.ndarray: ...
    @overload
    def render(self, song: Song, stems: str, dtype: DType = ...) -> Dict[str, np.ndarray]: ...
    def render_iter(self, song: Song, frames: int = 65536, stems: Optional[str] = None,
                    dtype: DType = ...) -> Iterator[Union[np.ndarray, Dict[str, np.ndarray]]]: ...
    def render_file(self, song: Song, path: Union[str, os.PathLike[str]], mode: Optional[str] = None,
                    max_frames: int = 0, labels: bool = False, stems: Optional[str] = None) -> int: ...
    def notes(self, song: Song) -> np.ndarray: ...
