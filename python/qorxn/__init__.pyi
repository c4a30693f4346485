"""Type stubs of qorxn: walks of remote enumerators and local set algebra."""

import array as _array
import builtins
import os
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

# An int32 array: numpy's, or array('i') where numpy is not installed.
Crefs = Union[npt.NDArray[np.int32], "_array.array[int]"]
# With hints=True: crefs, frag, conf and map, four arrays of one length.
HintColumns = Tuple[Crefs, Crefs, Crefs, Crefs]
Servers = Union[str, Sequence[str]]
F = TypeVar("F", bound=Callable[..., Any])
PathLike = Union[str, "os.PathLike[str]"]
Parent = Union["Enum", Iterable[int], npt.NDArray[np.int32]]

class Error(Exception):
    server: str
    def __init__(self, message: str, server: str = ...) -> None: ...

class ServerError(Error): ...
class AuthenticationError(ServerError): ...
class ProtocolError(Error): ...
class TimeoutError(Error, builtins.TimeoutError): ...

class EnumIterator(Iterator[int]):
    def __iter__(self) -> EnumIterator: ...
    def __next__(self) -> int: ...
    def skip_to(self, cref: int) -> Optional[int]:
        """Moves to the first cref not below `cref` and returns it (None at the end)."""
    def to_numpy(self) -> Crefs:
        """The crefs not yet yielded."""

class Enum:
    """A local enumerator: an ascending set of crefs, walked afresh by each iteration."""
    def __sub__(self, other: Enum) -> Enum: ...
    def __and__(self, other: Enum) -> Enum: ...
    def __or__(self, other: Enum) -> Enum: ...
    def __iter__(self) -> EnumIterator: ...
    def skip_to(self, cref: int) -> Enum:
        """The crefs not below `cref`."""
    def to_numpy(self) -> Crefs: ...

def range(first: int, last: int) -> Enum:
    """The crefs first..last, both included."""

def array(crefs: Union[Iterable[int], npt.NDArray[np.int32]]) -> Enum:
    """The crefs given, sorted, repeats removed."""

class Walk:
    def __init__(
        self,
        servers: Servers,
        name: str,
        *params: int,
        batch: int = ...,
        split: bool = ...,
        hints: bool = ...,
        ordered: bool = ...,
        distinct: bool = ...,
        parent: Optional[Parent] = ...,
        skip_to: Optional[int] = ...,
        pipeline: Optional[int] = ...,
        timeout: Optional[float] = ...,
        parent_flow: bool = ...,
        compress: bool = ...,
        tls: bool = ...,
        tls_ca: Optional[PathLike] = ...,
        tls_cert: Optional[PathLike] = ...,
        tls_key: Optional[PathLike] = ...,
        user: Optional[str] = ...,
        password: Optional[str] = ...,
    ) -> None: ...
    def __iter__(self) -> Walk: ...
    def __next__(self) -> Union[Crefs, HintColumns]: ...
    def read_all(self) -> Union[Crefs, HintColumns]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Walk: ...
    def __exit__(self, *exc: object) -> bool: ...

def walk(
    servers: Servers,
    name: str,
    *params: int,
    batch: int = ...,
    split: bool = ...,
    hints: bool = ...,
    ordered: bool = ...,
    distinct: bool = ...,
    parent: Optional[Parent] = ...,
    skip_to: Optional[int] = ...,
    pipeline: Optional[int] = ...,
    timeout: Optional[float] = ...,
    parent_flow: bool = ...,
    compress: bool = ...,
    tls: bool = ...,
    tls_ca: Optional[PathLike] = ...,
    tls_cert: Optional[PathLike] = ...,
    tls_key: Optional[PathLike] = ...,
    user: Optional[str] = ...,
    password: Optional[str] = ...,
) -> Union[Crefs, HintColumns]: ...

def batches(
    servers: Servers,
    name: str,
    *params: int,
    batch: int = ...,
    split: bool = ...,
    hints: bool = ...,
    ordered: bool = ...,
    distinct: bool = ...,
    parent: Optional[Parent] = ...,
    skip_to: Optional[int] = ...,
    pipeline: Optional[int] = ...,
    timeout: Optional[float] = ...,
    parent_flow: bool = ...,
    compress: bool = ...,
    tls: bool = ...,
    tls_ca: Optional[PathLike] = ...,
    tls_cert: Optional[PathLike] = ...,
    tls_key: Optional[PathLike] = ...,
    user: Optional[str] = ...,
    password: Optional[str] = ...,
) -> Iterator[Union[Crefs, HintColumns]]: ...

class Server:
    def __init__(self, listen: str = ..., threads: int = ...) -> None: ...
    @property
    def port(self) -> int: ...
    @property
    def address(self) -> str: ...
    def enumerator(self, name: str, params: Optional[int] = ...) -> Callable[[F], F]: ...
    def start(self) -> Server: ...
    def stop(self) -> None: ...
    def __enter__(self) -> Server: ...
    def __exit__(self, *exc: object) -> bool: ...
