from typing import Any, Dict

from types import ModuleType

__Author__: str
__Copyright__: str
__Version__: float
__test__: Dict[str, Any]
__builtins__: ModuleType

def sum(x: Any, y: Any) -> Any: ...
