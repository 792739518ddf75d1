// The program of a layer's link check (hvpd_layer): the layer's library is
// linked whole around it, with only the libraries the layer names.
int main() { return 0; }
