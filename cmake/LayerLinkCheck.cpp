// The main routine of a layer's link check: the program links every object of one layer
// with the layers below it only, so that a call into a higher layer cannot link.
int main()
{
    return 0;
}
