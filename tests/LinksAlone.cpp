// The program the per-codec link check builds: it needs nothing but its codec library,
// linked whole (see the top CMakeLists.txt).
int main()
{
    return 0;
}
