# The types of orlask, the same on every supported CPython (3.8 to 3.15).
from typing import Any, Dict

__Author__: str
__Copyright__: str
__Version__: float
__test__: Dict[str, Any]

# The result is whatever `x + y` gives, for any pair the interpreter can add.
def sum(x: Any, y: Any) -> Any: ...
