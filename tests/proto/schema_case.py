"""One row of the schema table: what importing one schema module must give."""
from dataclasses import dataclass, field


@dataclass(frozen=True)
class SchemaCase:
    module: str  # "vectors_schema" (under kovrel.proto)
    path: str  # "kovrel/proto/types.proto"
    attributes: tuple  # non-dunder module attributes, in binding order
    loads: tuple  # kovrel.proto.* modules that a fresh import loads, itself included
    size: int = None  # len(DESCRIPTOR.serialized_pb), where stated
    ranges: dict = field(default_factory=dict)  # "Vec4" -> (start, end) of its record, where stated
    links: tuple = ()  # ("Panel", "border_color", "vectors_schema", "_VEC3"): field type identity
    oneofs: dict = field(default_factory=dict)  # "Panel.background" -> member field names in order
