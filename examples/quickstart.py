"""Import vorka and list what it offers."""
import vorka

print("vorka modules:")
for name in vorka.__all__:
    module = getattr(vorka, name)
    names = getattr(module, "__all__", [])
    print(f"  {name:10} {len(names):3} names")
